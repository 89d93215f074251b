// The server's replies as a client must see them, byte for byte, written out
// here independently of the server's own constants.
#pragma once

#include <string>

namespace kt::reply {

inline const std::string BANNER = "220 Kavlune Ftp-Server(v.0.5r) on line. Ready to execute You commands...\n\r";
inline const std::string LOGIN_FIRST = "530 User name required first or \"quit\".\n\r";
inline const std::string UNKNOWN = "500 Unknown command.\n\r";
inline const std::string TOO_MANY = "410 Connection number is used up. Try later.\n\r";
inline const std::string ALREADY = "125 You are already logged in.\n\r";
inline const std::string NAME_REQUIRED = "530 User name required.\n\r";
inline const std::string PASSWORD_EXPECTED = "331 User name's been done. Password expected next.\n\r";
inline const std::string REFUSED = "530 Password required. Access denied.\n\r";
inline const std::string LOGGED_IN = "230 Password's been accepted. You're logged in.\n\r";
inline const std::string GOOD_BYE = "221 Good bye.\n\r";

} // namespace kt::reply
