#pragma once
// What the system tells about a socket beyond its data, for pacing and for tests. Each answer is
// empty where the platform has no way to tell.

#include <cstddef>
#include <optional>

#include "platform/native_socket.hpp"

namespace marrowbeck::platform {

enum class TcpState { syn_sent, established, closed, other };

// Linux's TCP_INFO. Empty elsewhere: Windows has SIO_TCP_INFO, which Wine refuses.
std::optional<TcpState> tcp_state(NativeSocket socket);
// Bytes written but not yet acknowledged by the peer (Linux's SIOCOUTQ). Empty elsewhere.
std::optional<std::size_t> unacknowledged_bytes(NativeSocket socket);
// Bytes received and not yet read (FIONREAD), on every platform.
std::optional<std::size_t> unread_bytes(NativeSocket socket);
// SO_KEEPALIVE as the system reports it, on every platform.
std::optional<bool> keepalive_enabled(NativeSocket socket);
// Whether the socket is in non-blocking mode. Empty on Windows, which cannot read it back.
std::optional<bool> non_blocking(NativeSocket socket);

} // namespace marrowbeck::platform
