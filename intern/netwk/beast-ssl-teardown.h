#pragma once
// Private to the Beast WebSocket files over TLS. Boost 1.81's ssl_stream declares its
// async_teardown twice (a friend and a definition with a default argument), which clang 16 finds
// ambiguous. This overload, more specialised than both and found by argument-dependent lookup
// through our handlers, forwards to the TLS stream's own teardown as theirs does.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <utility>

namespace lumarest::netwk::wsbeast {

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                    TeardownHandler&& handler) {
  boost::beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace lumarest::netwk::wsbeast
