# The H.264 decoder that the Flash emulator's video takes where the engine has
# no WebCodecs (src/engine/qt/flash/flash_video.js). Changing the version means
# changing both hashes: the build checks the tarball before it unpacks anything.
set(H264_PACKAGE "h264decoder")
set(H264_VERSION "1.0.0")
set(H264_INTEGRITY "sha512-uFoa7RPOjKia91ziteLynrDkoIIx17zfIhJbTy2SXAg/Eu89H8sFVDw9lpWv3i4evIO1QlCdjrub0f4kRIgtcQ==")
set(H264_SHA512 "b85a1aed13ce8ca89af75ce2b5e2f29eb0e4a08231d7bcdf22125b4f2d925c083f12ef3d1fcb05543c3d9695afde2e1ebc83b542509d8ebb9bd1fe2444882d71")
