/* A tiny KestroCache stand-in for tests: a real PHP extension named "kestrocache" whose version
 * comes from -DKESTROCACHE_VERSION, with the eleven functions of the cache's API (each accepts any
 * arguments and returns null) and kestrocache_stats() returning the statistics document of an
 * isolated process. Built by the tests with one compiler call:
 *   cc -shared -fPIC $(php-config8.2 --includes) -DKESTROCACHE_VERSION='"1.0.0"' -o kestrocache.so kestrocache.c
 * Faulty builds for tests: -DKESTROCACHE_NO_STATS leaves kestrocache_stats() out,
 * -DKESTROCACHE_BACKEND='"shared"' and -DKESTROCACHE_OWNERS='"1"' change what it reports, and
 * -DKESTROCACHE_MODULE_API=N declares another module API, which PHP refuses at start-up. */
#include "php.h"

#ifndef KESTROCACHE_VERSION
#error "KESTROCACHE_VERSION must be defined"
#endif

ZEND_BEGIN_ARG_INFO_EX(arginfo_kestrocache_any, 0, 0, 0)
ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

#define KESTROCACHE_NULL_FUNCTION(name)              \
  PHP_FUNCTION(name) {                               \
    zval* args = NULL;                               \
    int count = 0;                                   \
    ZEND_PARSE_PARAMETERS_START(0, -1)               \
    Z_PARAM_VARIADIC('*', args, count)               \
    ZEND_PARSE_PARAMETERS_END();                     \
    (void)args;                                      \
    (void)count;                                     \
    RETURN_NULL();                                   \
  }

KESTROCACHE_NULL_FUNCTION(kestrocache_set)
KESTROCACHE_NULL_FUNCTION(kestrocache_get)
KESTROCACHE_NULL_FUNCTION(kestrocache_get_many)
KESTROCACHE_NULL_FUNCTION(kestrocache_add)
KESTROCACHE_NULL_FUNCTION(kestrocache_exists)
KESTROCACHE_NULL_FUNCTION(kestrocache_exists_many)
KESTROCACHE_NULL_FUNCTION(kestrocache_ticket)
KESTROCACHE_NULL_FUNCTION(kestrocache_fill)
KESTROCACHE_NULL_FUNCTION(kestrocache_remember)
KESTROCACHE_NULL_FUNCTION(kestrocache_context_pack)

#ifndef KESTROCACHE_BACKEND
#define KESTROCACHE_BACKEND "process_local"
#endif
#ifndef KESTROCACHE_OWNERS
#define KESTROCACHE_OWNERS "0"
#endif

#ifndef KESTROCACHE_NO_STATS
PHP_FUNCTION(kestrocache_stats) {
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_STRING("{\"configuration\":{\"backend\":\"" KESTROCACHE_BACKEND "\"},\"transient\":{\"owners\":" KESTROCACHE_OWNERS
                ",\"reserved_bytes\":0}}");
}
#define KESTROCACHE_STATS_ENTRY PHP_FE(kestrocache_stats, arginfo_kestrocache_any)
#else
#define KESTROCACHE_STATS_ENTRY
#endif

static const zend_function_entry kestrocache_functions[] = {
    PHP_FE(kestrocache_set, arginfo_kestrocache_any)          PHP_FE(kestrocache_get, arginfo_kestrocache_any)
    PHP_FE(kestrocache_get_many, arginfo_kestrocache_any)     PHP_FE(kestrocache_add, arginfo_kestrocache_any)
    PHP_FE(kestrocache_exists, arginfo_kestrocache_any)       PHP_FE(kestrocache_exists_many, arginfo_kestrocache_any)
    PHP_FE(kestrocache_ticket, arginfo_kestrocache_any)       PHP_FE(kestrocache_fill, arginfo_kestrocache_any)
    PHP_FE(kestrocache_remember, arginfo_kestrocache_any)     PHP_FE(kestrocache_context_pack, arginfo_kestrocache_any)
    KESTROCACHE_STATS_ENTRY                                    PHP_FE_END};

#ifdef KESTROCACHE_MODULE_API
#define KESTROCACHE_MODULE_HEADER sizeof(zend_module_entry), KESTROCACHE_MODULE_API, ZEND_DEBUG, USING_ZTS, NULL, NULL
#else
#define KESTROCACHE_MODULE_HEADER STANDARD_MODULE_HEADER
#endif

zend_module_entry kestrocache_module_entry = {
    KESTROCACHE_MODULE_HEADER, "kestrocache", kestrocache_functions, NULL, NULL, NULL, NULL, NULL,
    KESTROCACHE_VERSION,    STANDARD_MODULE_PROPERTIES};

ZEND_GET_MODULE(kestrocache)
