// The one translation unit that compiles asio's own sources (separate
// compilation keeps every other file that includes asio quicker to build).
#include <asio/impl/src.hpp>
