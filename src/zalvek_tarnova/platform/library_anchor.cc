// The shared library is assembled from the area libraries; this unit only
// gives the target a source of its own.
namespace tarnova {
const char* library_name() { return "zalvek_tarnova"; }
}  // namespace tarnova
