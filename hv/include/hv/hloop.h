#pragma once
// Splitting settings of a connection (how a byte stream is split into packages).
//
// Thread rules: plain data; a server copies its setting into every
// connection it accepts, so a server's setting is written before start()
// only.

#include <cstdint>

#define DEFAULT_PACKAGE_MAX_LENGTH (1 << 21)  // 2 MiB
#define PACKAGE_MAX_DELIMITER_BYTES 8

typedef enum {
    UNPACK_MODE_NONE = 0,        // every read is dispatched as it comes
    UNPACK_BY_FIXED_LENGTH = 1,  // not implemented here: treated as none
    UNPACK_BY_DELIMITER = 2,     // each package ends with delimiter[0..delimiter_bytes)
    UNPACK_BY_LENGTH_FIELD = 3,  // not implemented here: treated as none
} unpack_mode_e;

typedef enum {
    ENCODE_BY_VARINT = 17,
    ENCODE_BY_LITTEL_ENDIAN = 1234,
    ENCODE_BY_BIG_ENDIAN = 4321,
} unpack_coding_e;

// Every field is a plain member (no overlapping storage), initialised to the
// defaults: mode none, 2 MiB maximum package length, no delimiter.
typedef struct unpack_setting_s {
    unpack_mode_e mode = UNPACK_MODE_NONE;
    // Largest package, delimiter included; a longer one closes the connection.
    unsigned int package_max_length = DEFAULT_PACKAGE_MAX_LENGTH;
    // UNPACK_BY_FIXED_LENGTH
    unsigned int fixed_length = 0;
    // UNPACK_BY_DELIMITER: 1..PACKAGE_MAX_DELIMITER_BYTES bytes
    unsigned char delimiter[PACKAGE_MAX_DELIMITER_BYTES] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned short delimiter_bytes = 0;
    // UNPACK_BY_LENGTH_FIELD
    unsigned short body_offset = 0;
    unsigned short length_field_offset = 0;
    unsigned short length_field_bytes = 0;
    short length_adjustment = 0;
    unpack_coding_e length_field_coding = ENCODE_BY_BIG_ENDIAN;
} unpack_setting_t;
