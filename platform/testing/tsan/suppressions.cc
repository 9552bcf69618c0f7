// Linked into every test executable of the ThreadSanitizer build only, so no run needs a
// suppressions file.
//
// The sanitizer does not model std::atomic_thread_fence (g++ warns so with -Wtsan), and Asio's
// reference counts rely on one: a release decrement, then an acquire fence before the delete.
// The last owner's delete of an executor's shared target (a strand held type-erased) then looks
// racy against an earlier owner's decrement on another thread. These two frames are where Asio
// does that; nothing else is hidden.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::any_executor_base::destroy_shared\n"
         "race:boost::asio::execution::detail::shared_target_executor::impl\n";
}
