#pragma once
// The message loop's exit rules, apart from the calls that feed it.

namespace zel::host {

// getMessage answers as GetMessageW does: positive for a message, 0 for the quit message,
// -1 for an error. Returns the exit code: 0 after the quit message, 1 after an error, since an
// error would only come back on every further call and the loop would spin forever.
template <typename GetMessage, typename Dispatch>
int runMessageLoop(GetMessage&& getMessage, Dispatch&& dispatch) {
  for (;;) {
    const int result = getMessage();
    if (result == 0) return 0;
    if (result < 0) return 1;
    dispatch();
  }
}

}  // namespace zel::host
