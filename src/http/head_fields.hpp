// Writing a field into a response head that seldom holds it already.
#pragma once

#include <boost/beast/http/field.hpp>
#include <string_view>

#include "http/http.hpp"

namespace kestro {

// Sets `name` to `value`, replacing every earlier value of the name, as the head's set() does,
// with the same outcome: the field ends up last. A head that does not hold the name (the common
// case: the request entry's server and x-request-id, the policy's nosniff) takes it with one
// insert, after a walk of its few fields only when the head's marks of the names it holds do not
// rule the name out. `known` is the name's field code, or field::unknown for a name the header type does
// not know; `name` is the name's text either way.
void replace_field(HttpResponseHead& head, boost::beast::http::field known, std::string_view name,
                   std::string_view value);
// replace_field() for a name and value that hold no CR, LF or NUL and a name in lower case, which
// the caller knows (see HttpHeaders::insert_clean).
void replace_clean_field(HttpResponseHead& head, boost::beast::http::field known, std::string_view name,
                         std::string_view value);

}  // namespace kestro
