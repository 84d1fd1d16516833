// Asio and Beast are compiled once, here (separate compilation); so is
// Asio's TLS layer, which the HTTP client uses for https.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
