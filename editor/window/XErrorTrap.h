#pragma once
// X errors on the editors' own X connections (a parent window the host
// destroyed early, a GLX failure) are recorded instead of reaching Xlib's
// default handler, which would end the host process. Errors on any other
// connection go to whatever handler was installed before. The handler is
// installed while at least one editor connection is attached.

struct _XDisplay;

namespace qb {

class XErrorTrap {
 public:
  /// UI thread: start recording errors of this connection.
  static void Attach(_XDisplay* display) noexcept;
  /// UI thread: stop; the last one out restores the former handler.
  static void Detach(_XDisplay* display) noexcept;
  /// UI thread: flushes the connection, waits for the server, and reports
  /// whether an error arrived on it since the last call.
  static bool Sync(_XDisplay* display) noexcept;
};

}  // namespace qb
