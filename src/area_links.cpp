// The program of one area's link check (src/CMakeLists.txt): linked with the whole of the area's
// library and only the areas it names, so that a call into an area above fails the area's build.
int main() {
  return 0;
}
