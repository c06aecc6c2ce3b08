#pragma once

// What the control path (IdFTP.cpp) and the data path (IdFTPData.cpp) of the FTP client share.
// Not part of the client's interface.

#include "IdFTP.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace IdFTPDetail {

class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes with a reset instead of an orderly end, so that the peer cannot take a cut-off
    // transfer for a complete one.
    void resetHard()
    {
        if (m_fd >= 0) {
            linger hard{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        reset();
    }

private:
    int m_fd = -1;
};

struct SockAddr
{
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    std::uint16_t port() const
    {
        if (family() == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
    void setPort(std::uint16_t port)
    {
        if (family() == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
        else
            reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    }
    bool sameHost(const SockAddr& other) const
    {
        if (family() != other.family())
            return false;
        if (family() == AF_INET6)
            return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                               &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr,
                               sizeof(in6_addr)) == 0;
        return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
    }
    std::string host() const
    {
        char text[NI_MAXHOST] = "";
        ::getnameinfo(get(), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        return text;
    }
};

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
    IdFTPDetail::UniqueFd control;
    IdFTPDetail::UniqueFd data;     // the data connection of a running Put
    IdFTPDetail::UniqueFd listener; // active mode: where the server's data connection comes in
    IdFTPDetail::SockAddr peer, local;
    bool open = false; // the TCP connection was made
    bool dead = false; // closed or cancelled: nothing more goes over it
    bool busy = false; // an operation that sends commands is running
    bool flushing = false;
    bool abortRequested = false; // Abort during the running operation
    int aborPending = 0;         // ABOR lines sent whose reply is still to be read
    std::string in;              // received bytes not yet taken as replies
    std::deque<std::string> out; // lines to send; the front one may be partly sent
    std::size_t outSent = 0;
    // The first exception that escaped a handler during the running operation. The operation
    // stops starting new work, reads the replies still due, and then raises it.
    std::exception_ptr handlerError;

    // Whether the running operation is to wind down: aborted, or a handler failed.
    bool stopping() const { return abortRequested || handlerError; }

    void closeAll()
    {
        // A data connection still open here was cut off, so the server must not see a clean end.
        data.resetHard();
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
