// Asio and Beast error codes as Errors, for the code that talks to sockets through Boost.
#pragma once

#include <boost/system/error_code.hpp>

#include "common/error.hpp"

namespace kestro {

// An operating-system code keeps its errno (and with it the kind and the "(os error N)" text);
// any other code (a Beast parser error, an SSL error) is an I/O error with the code's message.
inline Error from_error_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message(), ErrorKind::io);
}

}  // namespace kestro
