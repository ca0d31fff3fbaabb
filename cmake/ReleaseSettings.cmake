# Release settings of the signed catalogs and mirrored downloads, fixed at build time:
#
#   KESTRO_CATALOG_TRUST_KEY    the catalog publisher's Ed25519 public key as 64 hexadecimal digits;
#                               one key verifies the update, PHP runtime and KestroCache catalogs.
#                               Unset or malformed, the program still builds and every catalog
#                               verification fails closed.
#   KESTRO_MIRROR_HOSTS         the three mirror host names, ';'-separated: the primary origin,
#                               then the two regional origins (lower-case, no port).
#   KESTRO_MIRROR_PROBE_SHA256  the SHA-256 (64 lower-case hexadecimal digits) of the 65,536-byte
#                               probe object "/downloads/mirror-probe.bin" that the origins serve.
#   KESTRO_ROOT_CERTIFICATES    the PEM bundle of root authorities embedded for the download client
#                               (Debian's ca-certificates); the system store is never read at run time.
#
# None has a usable default: the hosts lie under ".invalid" and the key is empty.
#
# KESTRO_TEST_ORIGINS (the test build) swaps all of them for test values made here, in the build
# tree: three ".test" hosts that the download client pins to 127.0.0.11, .12 and .13 on one port,
# a test CA as the only root, a fixed Ed25519 test key pair and a random probe object. The port is
# the one the environment variable KESTRO_TEST_ORIGIN_PORT names when the client is made, so that
# every test runs origins of its own; without it, the build's port (KESTRO_TEST_ORIGIN_PORT here,
# by default derived from the build directory so that build trees on one machine do not collide).
# Only the test build reads that variable. A build without the test option refuses the test key.

option(KESTRO_TEST_ORIGINS "Download from three loopback test origins with a test CA and test key (tests only)" OFF)
set(KESTRO_CATALOG_TRUST_KEY "" CACHE STRING "Ed25519 catalog trust key, 64 hexadecimal digits")
set(KESTRO_MIRROR_HOSTS "primary.kestrohttp.invalid;regional-1.kestrohttp.invalid;regional-2.kestrohttp.invalid"
    CACHE STRING "The three mirror host names, ';'-separated, primary first")
set(KESTRO_MIRROR_PROBE_SHA256 "" CACHE STRING "SHA-256 of the mirror probe object, 64 lower-case hex digits")
set(KESTRO_ROOT_CERTIFICATES "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the root authorities the download client trusts")
set(KESTRO_TEST_ORIGIN_PORT "" CACHE STRING "Port of the loopback test origins (empty: derived from the build directory)")

# The public half of the fixed test key pair below. Test-only: a release build refuses it.
set(kestro_test_catalog_public_key "4c9450cbcccdd932d1801f2a55b7c54bfb702c5d72e60dd6154aa24c3ef451c4")
set(kestro_test_catalog_private_key "-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIObUFS4fv12vAcUFQnh7HSrASfH3tFghPPjYofcKJi42
-----END PRIVATE KEY-----
")
set(kestro_test_hosts "primary.kestrohttp.test;regional-1.kestrohttp.test;regional-2.kestrohttp.test")

function(kestro_check_mirror_hosts hosts)
  list(LENGTH hosts count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "KESTRO_MIRROR_HOSTS must name exactly three hosts, ';'-separated (got \"${hosts}\")")
  endif()
  foreach(host IN LISTS hosts)
    if(NOT host MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$")
      message(FATAL_ERROR "KESTRO_MIRROR_HOSTS: \"${host}\" is not a lower-case host name without port")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES hosts)
  list(LENGTH hosts distinct)
  if(NOT distinct EQUAL 3)
    message(FATAL_ERROR "KESTRO_MIRROR_HOSTS names one host twice")
  endif()
endfunction()

function(kestro_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "test origins: `${ARGN}` failed: ${err}")
  endif()
endfunction()

string(TOLOWER "${KESTRO_CATALOG_TRUST_KEY}" kestro_key_lower)
if(NOT KESTRO_TEST_ORIGINS AND kestro_key_lower STREQUAL kestro_test_catalog_public_key)
  message(FATAL_ERROR "KESTRO_CATALOG_TRUST_KEY is the test key: a build without KESTRO_TEST_ORIGINS refuses it")
endif()

set(kestro_origin_pin_prefixes "")
if(KESTRO_TEST_ORIGINS)
  find_program(KESTRO_OPENSSL openssl REQUIRED)
  set(KESTRO_TEST_ORIGINS_DIR "${CMAKE_BINARY_DIR}/test-origins")
  set(dir "${KESTRO_TEST_ORIGINS_DIR}")
  file(MAKE_DIRECTORY "${dir}")
  if(KESTRO_TEST_ORIGIN_PORT STREQUAL "")
    string(SHA256 dir_hash "${CMAKE_BINARY_DIR}")
    string(SUBSTRING "${dir_hash}" 0 4 dir_hash)
    # Below the kernel's ephemeral range (32768 and up), so no client socket takes it.
    math(EXPR kestro_origin_port "0x${dir_hash} % 12000 + 20000")
  else()
    set(kestro_origin_port "${KESTRO_TEST_ORIGIN_PORT}")
  endif()
  if(NOT kestro_origin_port MATCHES "^[1-9][0-9]*$" OR kestro_origin_port GREATER 65535)
    message(FATAL_ERROR "KESTRO_TEST_ORIGIN_PORT must be a port number")
  endif()
  set(KESTRO_TEST_ORIGIN_PORT_VALUE ${kestro_origin_port})

  # Made once per build tree and kept across reconfigurations.
  if(NOT EXISTS "${dir}/origin.pem")
    kestro_run(${KESTRO_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
      -keyout "${dir}/ca.key" -out "${dir}/ca.pem" -days 3650 -subj "/CN=KestroHTTP test mirror CA"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
    list(TRANSFORM kestro_test_hosts PREPEND "DNS:" OUTPUT_VARIABLE sans)
    list(JOIN sans "," sans)
    file(WRITE "${dir}/origin.ext" "subjectAltName=${sans}\nbasicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    kestro_run(${KESTRO_OPENSSL} req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
      -keyout "${dir}/origin.key" -out "${dir}/origin.csr" -subj "/CN=primary.kestrohttp.test")
    kestro_run(${KESTRO_OPENSSL} x509 -req -in "${dir}/origin.csr" -CA "${dir}/ca.pem" -CAkey "${dir}/ca.key"
      -CAcreateserial -days 3650 -extfile "${dir}/origin.ext" -out "${dir}/origin.crt")
    file(READ "${dir}/origin.crt" leaf)
    file(READ "${dir}/ca.pem" ca)
    file(WRITE "${dir}/origin.pem.new" "${leaf}${ca}")
    file(RENAME "${dir}/origin.pem.new" "${dir}/origin.pem")
  endif()
  if(NOT EXISTS "${dir}/mirror-probe.bin")
    kestro_run(${KESTRO_OPENSSL} rand -out "${dir}/mirror-probe.bin.new" 65536)
    file(RENAME "${dir}/mirror-probe.bin.new" "${dir}/mirror-probe.bin")
  endif()
  file(WRITE "${dir}/catalog-key.pem" "${kestro_test_catalog_private_key}")
  kestro_run(${KESTRO_OPENSSL} pkey -in "${dir}/catalog-key.pem" -pubout -outform DER -out "${dir}/catalog-key.pub.der")
  file(READ "${dir}/catalog-key.pub.der" der HEX)
  string(LENGTH "${der}" der_length)
  math(EXPR key_offset "${der_length} - 64")
  string(SUBSTRING "${der}" ${key_offset} 64 derived_key)
  if(NOT derived_key STREQUAL kestro_test_catalog_public_key)
    message(FATAL_ERROR "the test catalog key pair does not match its public key")
  endif()
  file(WRITE "${dir}/catalog-key.pub.hex" "${derived_key}\n")

  set(kestro_embedded_key "${kestro_test_catalog_public_key}")
  set(kestro_embedded_hosts "${kestro_test_hosts}")
  file(SHA256 "${dir}/mirror-probe.bin" kestro_embedded_probe)
  file(READ "${dir}/ca.pem" kestro_embedded_roots)
  set(address 11)
  foreach(host IN LISTS kestro_test_hosts)
    string(APPEND kestro_origin_pin_prefixes "    \"${host}:443:127.0.0.${address}:\",\n")
    math(EXPR address "${address} + 1")
  endforeach()
  set(kestro_test_origins_value true)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}/ca.pem" "${dir}/mirror-probe.bin")
else()
  kestro_check_mirror_hosts("${KESTRO_MIRROR_HOSTS}")
  if(NOT KESTRO_MIRROR_PROBE_SHA256 STREQUAL "" AND NOT KESTRO_MIRROR_PROBE_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "KESTRO_MIRROR_PROBE_SHA256 must be 64 lower-case hexadecimal digits")
  endif()
  string(LENGTH "${KESTRO_MIRROR_PROBE_SHA256}" probe_length)
  if(NOT probe_length EQUAL 0 AND NOT probe_length EQUAL 64)
    message(FATAL_ERROR "KESTRO_MIRROR_PROBE_SHA256 must be 64 lower-case hexadecimal digits")
  endif()
  # A key that is not plain letters and digits is left out rather than spliced into the source; the
  # program then fails closed on the empty key exactly as on any other malformed one.
  if(KESTRO_CATALOG_TRUST_KEY MATCHES "^[0-9A-Za-z]*$")
    set(kestro_embedded_key "${KESTRO_CATALOG_TRUST_KEY}")
  else()
    set(kestro_embedded_key "")
  endif()
  set(kestro_embedded_hosts "${KESTRO_MIRROR_HOSTS}")
  set(kestro_embedded_probe "${KESTRO_MIRROR_PROBE_SHA256}")
  if(NOT EXISTS "${KESTRO_ROOT_CERTIFICATES}")
    message(FATAL_ERROR "KESTRO_ROOT_CERTIFICATES: ${KESTRO_ROOT_CERTIFICATES} does not exist (install ca-certificates)")
  endif()
  file(READ "${KESTRO_ROOT_CERTIFICATES}" kestro_embedded_roots)
  set(kestro_test_origins_value false)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTRO_ROOT_CERTIFICATES}")
endif()

if(kestro_embedded_key STREQUAL "")
  set(kestro_embedded_key_text "")
else()
  set(kestro_embedded_key_text "${kestro_embedded_key}\\n")
endif()
if(kestro_embedded_roots MATCHES "\\)kestro_pem\"")
  message(FATAL_ERROR "the root certificate bundle cannot be embedded as it stands")
endif()
list(GET kestro_embedded_hosts 0 kestro_host_0)
list(GET kestro_embedded_hosts 1 kestro_host_1)
list(GET kestro_embedded_hosts 2 kestro_host_2)
set(KESTRO_RELEASE_CONSTANTS_SOURCE "${CMAKE_BINARY_DIR}/generated/release_constants.cpp"
    "${CMAKE_BINARY_DIR}/generated/mirror_connect_to.cpp")
configure_file("${CMAKE_CURRENT_LIST_DIR}/release_constants.cpp.in" "${CMAKE_BINARY_DIR}/generated/release_constants.cpp" @ONLY)
# The pins of the mirror hosts: none in a release build; in the test build, to the loopback origins
# on the port of the test's choosing.
if(KESTRO_TEST_ORIGINS)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/mirror_connect_to_test.cpp.in" "${CMAKE_BINARY_DIR}/generated/mirror_connect_to.cpp" @ONLY)
else()
  configure_file("${CMAKE_CURRENT_LIST_DIR}/mirror_connect_to_release.cpp.in" "${CMAKE_BINARY_DIR}/generated/mirror_connect_to.cpp" @ONLY)
endif()
