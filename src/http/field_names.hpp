// The lower-case names of the header fields the header type knows, as HTTP/1.1 heads, HTTP/2 and
// HTTP/3 send them.
#pragma once

#include <boost/beast/http/field.hpp>
#include <string_view>

namespace kestro {

// The lower-case name of `name`, from a table made once and kept for the life of the program;
// empty for field::unknown.
std::string_view lower_field_name(boost::beast::http::field name) noexcept;

}  // namespace kestro
