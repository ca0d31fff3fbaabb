# Precompiled headers. Most translation units include the same standard and Boost.Asio headers;
# each set below is compiled once per build tree and reused by every target built with the same
# flags (REUSE_FROM). The library set serves src/ and the benchmark programs, the test set (which
# adds GoogleTest and is built at the tests' optimisation level) serves tests/.
option(KESTRO_PCH "Precompile the heavy standard and third-party headers" ON)

set(kestro_pch_standard
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <exception> <filesystem> <functional> <limits> <map> <memory> <mutex> <new> <optional>
  <shared_mutex> <span> <string> <string_view> <thread> <type_traits> <unordered_map> <utility>
  <variant> <vector>)
set(kestro_pch_asio
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/async_result.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/beast/http/field.hpp> <boost/system/error_code.hpp>)

# kestro_pch_target(<name> HEADERS <headers...> [OPTIONS <compile options...>] [DEPS <targets...>])
# A small static library whose only purpose is to own one precompiled header set.
function(kestro_pch_target name)
  cmake_parse_arguments(ARG "" "" "HEADERS;OPTIONS;DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Owns the precompiled headers of ${name}.\n")
  endif()
  add_library(${name} STATIC ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# kestro_use_pch(<target> <pch target>)
function(kestro_use_pch target pch)
  if(KESTRO_PCH AND TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()
