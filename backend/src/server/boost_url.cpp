// Boost.URL is built into the program from its sources, once, here (Debian ships it without a
// compiled library).
#include <boost/url/src.hpp>
