# The Flash emulator that plays Flash content when the plug-in file is absent.
# Changing the version means changing both hashes: the build checks the tarball
# that npm hands over against RUFFLE_SHA512 before it unpacks anything.
set(RUFFLE_PACKAGE "@ruffle-rs/ruffle")
set(RUFFLE_VERSION "0.6.0")
# The registry's integrity value for this tarball, and the same digest in hex.
set(RUFFLE_INTEGRITY "sha512-P2X1zDENBoiLt2ZjPcsUzaDxoR7fVF2e1U/bi7hbIAQEjkykxljSoG8AgbywHvlVVzL9Y5tIZMRqDwIm31jgPA==")
set(RUFFLE_SHA512 "3f65f5cc310d06888bb766633dcb14cda0f1a11edf545d9ed54fdb8bb85b2004048e4ca4c658d2a06f0081bcb01ef9555732fd639b4864c46a0f0226df58e03c")
