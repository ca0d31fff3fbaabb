// What every subsystem shares: errors, JSON reports, hashing and logging.
#pragma once

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
