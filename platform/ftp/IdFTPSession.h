#pragma once

// What the control path (IdFTP.cpp) and the data path (IdFTPData.cpp) of the FTP client share.
// Not part of the client's interface.

#include "IdFTP.h"
#include "IdTransport.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <netdb.h>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace IdFTPDetail {

std::string errorText(int err);
[[noreturn]] void throwSocketError(int err);
[[noreturn]] void throwReplyError(const TIdReply& reply);
void checkArgument(std::string_view text);

inline bool isOneOf(int code, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

template <class F, class... Args> void fire(const F& event, Args... args)
{
    if (event) {
        // A copy: the handler may replace the event it runs from.
        F handler = event;
        handler(args...);
    }
}

// waitFor's result bits.
constexpr int kReady = 1;
constexpr int kControlReady = 2;

} // namespace IdFTPDetail

// One control connection and what belongs to it. Operations hold a share of it across every
// pump, so that a Disconnect from a handler, or even a new Connect, never pulls it from under
// them; they find it dead and end.
struct TIdFTP::Session
{
    std::unique_ptr<IdFTPDetail::Transport> control;
    std::unique_ptr<IdFTPDetail::Transport> data; // the data connection of a running Put
    IdFTPDetail::UniqueFd listener; // active mode: where the server's data connection comes in
    IdFTPDetail::SockAddr peer, local;
    bool open = false; // the TCP connection was made
    bool dead = false; // closed or cancelled: nothing more goes over it
    bool busy = false; // an operation that sends commands is running
    bool flushing = false;
    bool abortRequested = false; // Abort during the running operation
    // A wait of the running store ran past the time-out: it winds down as after Abort, then
    // raises EIdReadTimeout for this wait.
    std::optional<EIdReadTimeout::TWait> timedOut;
    int timeoutMs = 120000; // bounds every wait of the session
    int aborPending = 0;         // ABOR lines sent whose reply is still to be read
    std::string in;              // received bytes not yet taken as replies
    std::deque<std::string> out; // lines to send; the front ones may be under way in wire
    std::string wire;            // the lines under way, joined: they leave in one write
    std::size_t wireLines = 0;   // how many of out's front lines wire holds
    std::size_t wireSent = 0;    // bytes of wire sent
    std::size_t wireLogged = 0;  // bytes of wire whose lines were taken from out and logged
    short controlWants = POLLIN; // what the control connection waits for to read on
    std::string host;            // the name connected to (the server's or the proxy's), which the
                                 // certificate must bear
    int port = 0;
    std::shared_ptr<IdFTPDetail::TlsContext> tls; // set once the control connection is TLS
    bool protectData = false;                     // PROT P accepted
    // The transfer type the server last accepted in this session; none before the log-in's TYPE.
    std::optional<TIdFTPTransferType> type;
    // The first exception that escaped a handler during the running operation. The operation
    // stops starting new work, reads the replies still due, and then raises it.
    std::exception_ptr handlerError;

    // Whether the running operation is to wind down: aborted, or a handler failed.
    bool stopping() const { return abortRequested || timedOut || handlerError; }

    // Closes the data connection with a reset: the server must not take it for a whole file.
    void dropData()
    {
        if (data)
            data->abandon();
        data.reset();
    }

    void closeAll()
    {
        // A data connection still open here was cut off.
        dropData();
        listener.reset();
        control.reset();
    }

    // Runs a handler of the application. Inside an operation an exception escaping it is kept
    // (the first one only) instead of cutting the dialogue short; outside one it propagates.
    template <class F> void shielded(F&& handler)
    {
        if (!busy) {
            handler();
            return;
        }
        try {
            handler();
        } catch (...) {
            if (!handlerError)
                handlerError = std::current_exception();
        }
    }

    // Raises the kept handler exception, if any, and forgets it.
    void raiseHandlerError()
    {
        if (handlerError)
            std::rethrow_exception(std::exchange(handlerError, nullptr));
    }

    // Runs one operation: one at a time on a session, and when a handler threw during it, that
    // exception is raised in place of the operation's own outcome once the operation has ended.
    template <class F> auto operation(F&& body) -> decltype(body())
    {
        if (busy)
            throw EIdException("The FTP client is busy with another command.");
        busy = true;
        handlerError = nullptr;
        struct Done
        {
            Session& s;
            ~Done() { s.busy = false; }
        } done{*this};
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                raiseHandlerError();
            } else {
                auto result = body();
                raiseHandlerError();
                return result;
            }
        } catch (...) {
            raiseHandlerError();
            throw;
        }
    }
};
