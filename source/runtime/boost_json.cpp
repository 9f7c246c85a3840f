// Boost.JSON's compiled part, built into the library (the library's header-only
// mode): libtavro.so then needs no Boost library at run time. Exactly one
// translation unit includes this.
#include <boost/json/src.hpp>
