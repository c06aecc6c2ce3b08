/*
 * Wraps a socket descriptor and a socket address for the FTP client. UniqueFd owns one descriptor
 * and closes it when destroyed, reset or assigned over; a move leaves the source at -1, so each
 * descriptor is closed once. SockAddr holds an IPv4 or IPv6 address in a sockaddr_storage with its
 * length, and reads or sets the port and compares hosts by the stored family.
 */
#pragma once

// Sockets of the FTP client. Not part of the client's interface.

#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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
        // Without this check a self-move would close the descriptor and then keep its dead number.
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
            // Lingering on with a zero time-out makes close() drop unsent data and send a reset.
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
    // host() hands this to getnameinfo, so it must match the family in storage.
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    std::uint16_t port() const
    {
        // Any family other than AF_INET6 is read as IPv4.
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
    // Only the addresses are compared: ports differ freely.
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

} // namespace IdFTPDetail
