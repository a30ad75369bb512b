// Boost.URL compiled from its headers (ZRT_HEADER_ONLY_BOOST), for builds whose standard library
// or target system is not the one the installed Boost libraries were built for.
#include <boost/url/src.hpp>
