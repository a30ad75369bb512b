// Boost.JSON and Boost.URL compiled from their headers, for builds whose standard library is
// not the one the installed Boost libraries were built with (clang with libc++ on Debian).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
