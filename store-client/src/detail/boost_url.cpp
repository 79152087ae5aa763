// Boost.URL's implementation, compiled header-only into this library (Debian ships only
// its headers). Exactly one translation unit of the process may include this.
#include <boost/url/src.hpp>
