# Checks of the public keys that settings compile into the binary.
#
# A key setting names a file that must hold one RSA public key as DER (X.509
# SubjectPublicKeyInfo). A file in another form would otherwise build and leave the check that uses
# the key failing at run time, or, for a private key, put the private half into every binary that
# links the key. So the form is checked when the build is configured, and a wrong one stops the
# configuration with a message that says what is wrong and how to get the right file.
#
#   kestrun_rsa_public_key(<setting> MODULUS_BITS <bits> [MAX_EXPONENT_BYTES <n>]
#                          [HINT <text>] [OUT_BYTES <var>] [OUT_HEX <var>])
#
# <setting> is the name of the cache variable that holds the key's path. MODULUS_BITS is the size
# the key must have; MAX_EXPONENT_BYTES, when given, bounds the length of the public exponent.
# HINT is a sentence that says how to make a right key; it ends every message about a wrong one.
# OUT_BYTES receives the file's bytes as a C initializer list ("0x30,0x82,..."), OUT_HEX the
# bytes as one lower-case hex string. The key file is added to the configure dependencies, so
# editing it reconfigures. Works in script mode (cmake -P) too, for the tests of these checks.

# Reads the DER element (tag, length, content) that starts at byte `pos` of the hex string `hex`
# of `size` bytes. Sets <prefix>_TAG (decimal), <prefix>_START (first content byte) and
# <prefix>_END (one past the last content byte); <prefix>_OK is FALSE when the element does not
# fit or its length is not in DER's definite form.
function(_kestrun_der_element hex size pos prefix)
  set(${prefix}_OK FALSE PARENT_SCOPE)
  math(EXPR after_tag "${pos} + 2")
  if(after_tag GREATER size)
    return()
  endif()
  math(EXPR hex_pos "${pos} * 2")
  string(SUBSTRING "${hex}" ${hex_pos} 2 tag_hex)
  math(EXPR hex_pos "${hex_pos} + 2")
  string(SUBSTRING "${hex}" ${hex_pos} 2 length_hex)
  math(EXPR tag "0x${tag_hex}")
  math(EXPR length "0x${length_hex}")
  set(start ${after_tag})
  if(length GREATER 127)
    math(EXPR count "${length} - 128")
    if(count LESS 1 OR count GREATER 3)
      return()
    endif()
    math(EXPR start "${after_tag} + ${count}")
    if(start GREATER size)
      return()
    endif()
    math(EXPR hex_pos "${after_tag} * 2")
    math(EXPR hex_count "${count} * 2")
    string(SUBSTRING "${hex}" ${hex_pos} ${hex_count} length_hex)
    math(EXPR length "0x${length_hex}")
  endif()
  math(EXPR end "${start} + ${length}")
  if(end GREATER size)
    return()
  endif()
  set(${prefix}_TAG ${tag} PARENT_SCOPE)
  set(${prefix}_START ${start} PARENT_SCOPE)
  set(${prefix}_END ${end} PARENT_SCOPE)
  set(${prefix}_OK TRUE PARENT_SCOPE)
endfunction()

# The bytes [start, end) of `hex` as an unsigned integer's significant part: leading zero bytes
# dropped. Sets <prefix>_BYTES (their number) and <prefix>_BITS (the integer's bit length).
function(_kestrun_der_integer_size hex start end prefix)
  set(pos ${start})
  while(pos LESS end)
    math(EXPR hex_pos "${pos} * 2")
    string(SUBSTRING "${hex}" ${hex_pos} 2 byte_hex)
    if(NOT byte_hex STREQUAL "00")
      break()
    endif()
    math(EXPR pos "${pos} + 1")
  endwhile()
  math(EXPR bytes "${end} - ${pos}")
  set(bits 0)
  if(bytes GREATER 0)
    math(EXPR top "0x${byte_hex}")
    set(top_bits 0)
    while(top GREATER 0)
      math(EXPR top "${top} >> 1")
      math(EXPR top_bits "${top_bits} + 1")
    endwhile()
    math(EXPR bits "(${bytes} - 1) * 8 + ${top_bits}")
  endif()
  set(${prefix}_BYTES ${bytes} PARENT_SCOPE)
  set(${prefix}_BITS ${bits} PARENT_SCOPE)
endfunction()

function(kestrun_rsa_public_key setting)
  cmake_parse_arguments(ARG "" "MODULUS_BITS;MAX_EXPONENT_BYTES;HINT;OUT_BYTES;OUT_HEX" "" ${ARGN})
  if(NOT ARG_MODULUS_BITS)
    message(FATAL_ERROR "kestrun_rsa_public_key(${setting}): MODULUS_BITS is required")
  endif()
  set(path "${${setting}}")
  set(wanted "an RSA public key of ${ARG_MODULUS_BITS} bits as DER (X.509 SubjectPublicKeyInfo)")
  if(path STREQUAL "")
    message(FATAL_ERROR "${setting} is empty: it must name a file holding ${wanted}")
  endif()
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${setting}: no key file at ${path}")
  endif()
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  endif()
  file(SIZE "${path}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${setting}: ${path} is empty; it must hold ${wanted}")
  endif()
  if(size GREATER 65536)
    message(FATAL_ERROR "${setting}: ${path} is ${size} bytes, far too large for ${wanted}")
  endif()
  file(READ "${path}" hex HEX)
  set(fail "${setting}: ${path}")
  set(hint "")
  if(ARG_HINT)
    set(hint " ${ARG_HINT}")
  endif()

  # A PEM file is text: "-----BEGIN <kind>-----", Base64, "-----END <kind>-----".
  if(hex MATCHES "^2d2d2d2d2d424547494e20")
    file(STRINGS "${path}" first_line LIMIT_COUNT 1)
    if(first_line MATCHES "PRIVATE KEY")
      message(FATAL_ERROR
        "${fail} holds a private key (PEM: ${first_line}). The build needs the public half only, "
        "as DER (X.509 SubjectPublicKeyInfo), for example: "
        "openssl rsa -in KEY.pem -pubout -outform DER -out public.der.${hint}")
    endif()
    message(FATAL_ERROR
      "${fail} is a PEM text (${first_line}), not DER. Convert it, for example: "
      "openssl pkey -pubin -in ${path} -outform DER -out public.der.${hint}")
  endif()

  set(not_a_key "${fail} is not ${wanted}")
  _kestrun_der_element("${hex}" ${size} 0 top)
  if(NOT top_OK OR NOT top_TAG EQUAL 48 OR NOT top_END EQUAL size)
    message(FATAL_ERROR "${not_a_key}: it is not one DER sequence")
  endif()
  _kestrun_der_element("${hex}" ${size} ${top_START} first)
  if(NOT first_OK)
    message(FATAL_ERROR "${not_a_key}: its first element is damaged")
  endif()
  # Private keys (PKCS #1 RSAPrivateKey and PKCS #8 PrivateKeyInfo) begin with a version number.
  if(first_TAG EQUAL 2)
    message(FATAL_ERROR
      "${fail} holds a private key. Never give the private half to the build: it would be "
      "compiled into the programs. Give the public half as DER (X.509 SubjectPublicKeyInfo); "
      "openssl rsa -in KEY -pubout -outform DER -out public.der makes it from a private key.${hint}")
  endif()
  # AlgorithmIdentifier: SEQUENCE { OID 1.2.840.113549.1.1.1 (rsaEncryption), parameters }.
  if(NOT first_TAG EQUAL 48)
    message(FATAL_ERROR "${not_a_key}: no algorithm identifier")
  endif()
  math(EXPR oid_pos "${first_START} * 2")
  string(SUBSTRING "${hex}" ${oid_pos} 22 oid_hex)
  if(NOT oid_hex STREQUAL "06092a864886f70d010101")
    message(FATAL_ERROR "${fail} holds a public key that is not an RSA key; ${wanted} is needed.${hint}")
  endif()
  _kestrun_der_element("${hex}" ${size} ${first_END} bits)
  if(NOT bits_OK OR NOT bits_TAG EQUAL 3 OR NOT bits_END EQUAL size)
    message(FATAL_ERROR "${not_a_key}: the key bits are missing or followed by other data")
  endif()
  # BIT STRING: one byte of unused bits (0), then RSAPublicKey: SEQUENCE { INTEGER n, INTEGER e }.
  math(EXPR unused_pos "${bits_START} * 2")
  string(SUBSTRING "${hex}" ${unused_pos} 2 unused_hex)
  math(EXPR key_pos "${bits_START} + 1")
  if(NOT unused_hex STREQUAL "00")
    message(FATAL_ERROR "${not_a_key}: the key bits are not whole bytes")
  endif()
  _kestrun_der_element("${hex}" ${size} ${key_pos} rsa)
  if(NOT rsa_OK OR NOT rsa_TAG EQUAL 48 OR NOT rsa_END EQUAL bits_END)
    message(FATAL_ERROR "${not_a_key}: the RSA key sequence is damaged")
  endif()
  _kestrun_der_element("${hex}" ${size} ${rsa_START} modulus)
  if(modulus_OK)
    _kestrun_der_element("${hex}" ${size} ${modulus_END} exponent)
  endif()
  if(NOT modulus_OK OR NOT modulus_TAG EQUAL 2 OR NOT exponent_OK OR NOT exponent_TAG EQUAL 2
     OR NOT exponent_END EQUAL rsa_END)
    message(FATAL_ERROR "${not_a_key}: the modulus or the exponent is damaged")
  endif()
  _kestrun_der_integer_size("${hex}" ${modulus_START} ${modulus_END} n)
  if(NOT n_BITS EQUAL ARG_MODULUS_BITS)
    message(FATAL_ERROR
      "${fail} holds a ${n_BITS}-bit RSA key; the build needs a ${ARG_MODULUS_BITS}-bit key.${hint}")
  endif()
  _kestrun_der_integer_size("${hex}" ${exponent_START} ${exponent_END} e)
  if(e_BYTES EQUAL 0)
    message(FATAL_ERROR "${not_a_key}: its public exponent is 0")
  endif()
  if(ARG_MAX_EXPONENT_BYTES AND e_BYTES GREATER ARG_MAX_EXPONENT_BYTES)
    math(EXPR e_hex_pos "${exponent_END} * 2 - ${e_BYTES} * 2")
    math(EXPR e_hex_count "${e_BYTES} * 2")
    string(SUBSTRING "${hex}" ${e_hex_pos} ${e_hex_count} e_hex)
    if(ARG_MAX_EXPONENT_BYTES EQUAL 1)
      set(limit "one byte (at most 255)")
    else()
      set(limit "${ARG_MAX_EXPONENT_BYTES} bytes")
    endif()
    message(FATAL_ERROR
      "${fail}: the key's public exponent (0x${e_hex}) does not fit in ${limit}, as the "
      "signature check stores it; make a key with a small exponent such as 17 or 3.${hint}")
  endif()

  if(ARG_OUT_HEX)
    set(${ARG_OUT_HEX} "${hex}" PARENT_SCOPE)
  endif()
  if(ARG_OUT_BYTES)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    set(${ARG_OUT_BYTES} "${bytes}" PARENT_SCOPE)
  endif()
endfunction()
