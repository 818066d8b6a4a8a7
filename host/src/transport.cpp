#include "transport.h"

namespace webconfigd {

const char* transport_name(transport t) {
    switch (t) {
        case transport::unix_socket:
            return "unix";
        case transport::tcp:
            return "tcp";
        case transport::websocket:
            return "websocket";
    }
    return "?";
}

}  // namespace webconfigd
