// Read first in every optimised build of ours (see warnings.cmake). Under optimisation GCC 12
// reports -Wnull-dereference inside Boost.Asio's scheduler and executors and inside Boost.URL's
// views, and -Wrestrict inside libstdc++'s string concatenation, once they are inlined into our
// functions: false positives in code that is not ours. A header's code takes the diagnostic
// state of the place where it is first included, so these are included here with the two
// warnings off; the later includes in our files add nothing, and our own code keeps both.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <string>

#if __has_include(<boost/asio/io_context.hpp>)
#include <boost/asio/io_context.hpp>
#endif
#if __has_include(<boost/url/url_view_base.hpp>)
#include <boost/url/url_view_base.hpp>
#endif
#pragma GCC diagnostic pop
