// Budget-charged response bytes: PHP output held as shared immutable bytes whose charge on the
// server-wide payload budget (php_gateway.hpp) goes back when the last holder lets them go.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "http/http.hpp"
#include "php_gateway/php_gateway.hpp"

namespace kestro {

// Turns a finished buffer into shared immutable bytes without copying. With a budget, `charged`
// bytes (already charged by the caller) are given back to it, by one atomic subtraction, when the
// last copy of the returned bytes is released. Without a budget the amount is ignored.
SharedBytes make_response_body(std::vector<std::byte> buffer, std::shared_ptr<PhpPayloadBudget> budget,
                               std::uint64_t charged);

}  // namespace kestro
