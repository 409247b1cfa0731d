# Sources that define a name at namespace scope (a helper in an anonymous
# namespace, a `using` alias) which another source of their target defines too,
# or that see such a name of another's: in a unity build they are compiled on
# their own. Renaming the clash lets a file join the others again.
# Three more are apart because g++ 12 at -O3, inlining across the shared file,
# gives false warnings in library headers there: quay-blobs/store/fs/fs.cpp
# (-Wmaybe-uninitialized in a shared_ptr's destructor), lumbrel-core/share/pass/pass.cpp
# (-Wmismatched-new-delete in asio's allocator), lumbrel-core/store/sqlite/owned.cpp
# (-Warray-bounds in std::string's operator+).
# app/serving/readers/readers_test.cpp names `testing::` from inside lumbrel_app::serving, where
# its group's other tests declare a namespace of that name.
set(LUMBREL_UNITY_APART
  app/serving/readers/readers_test.cpp
  lumbrel-core/share/pass/pass.cpp
  lumbrel-core/store/sqlite/owned.cpp
  platform/net/loopback_test.cpp
  platform/net/quic_codes_test.cpp
  platform/net/quic_endpoint.cpp
  platform/net/relay_link.cpp
  platform/net/router.cpp
  platform/net/router_test.cpp
  platform/relay/tls.cpp
  quay-blobs/provider/provider.cpp
  quay-blobs/provider/read_request.cpp
  quay-blobs/provider/serve.cpp
  quay-blobs/store/fs/fs.cpp
)
