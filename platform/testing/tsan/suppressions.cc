// Linked into every test executable of the ThreadSanitizer build only.
//
// Asio's executor handles drop their shared reference with a release decrement followed by a
// standalone acquire fence; the sanitizer does not model standalone fences, so the last
// owner's delete shows as a race with the other owner's decrement. Nothing else is hidden.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::any_executor_base::destroy_shared\n";
}
