// The start-up tests run inside QuillfenceApplication with the runtime error boundary installed, as
// the product does, on the offscreen platform.
#include "app/startup/runtime_error_boundary.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
  qf::installQuillfenceRuntimeErrorBoundary();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qf::QuillfenceApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
