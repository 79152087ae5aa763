// Boost.JSON's compiled part, built into this library instead of linking a separate one.
#include <boost/json/src.hpp>
