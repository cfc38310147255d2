// Boost.URL's compiled part, built once for the whole program.
#include <boost/url/src.hpp>
