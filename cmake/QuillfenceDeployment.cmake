# Build-time deployment values. They become constants in a generated header; the application validates
# them at start-up and refuses to run with values it does not accept.
set(QF_DEPLOYMENT_FLAVOR "distribution" CACHE STRING "distribution, or development (points at the local test service)")
set_property(CACHE QF_DEPLOYMENT_FLAVOR PROPERTY STRINGS distribution development)
