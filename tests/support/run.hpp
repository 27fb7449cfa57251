// Runs a test's coroutines on an io_context to their end.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace nv::testing {

// Runs the awaitable on io until everything it started has finished; its result, or what it
// threw.
template <class T>
T runAwaitable(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

template <class T>
T runAwaitable(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  return runAwaitable(io, std::move(a));
}

// Runs body() or body(io) on a fresh io_context until everything it started has finished.
template <class Body>
void run(Body body) {
  boost::asio::io_context io;
  if constexpr (std::is_invocable_v<Body, boost::asio::io_context&>)
    runAwaitable(io, body(io));
  else
    runAwaitable(io, body());
}

}  // namespace nv::testing
