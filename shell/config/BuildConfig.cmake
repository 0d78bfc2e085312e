# Build configuration of the desktop shell: product identity and the values compiled in.
set(TARN_PRODUCT_NAME "Tarn-Monitor")
set(TARN_PRODUCT_VERSION "0.2.1")
set(TARN_PROGRAM_NAME "tarn-monitor-desktop")
set(TARN_DESCRIPTION "AI monitoring and control-room product")
set(TARN_PRODUCTION_IDENTIFIER "dev.tarnmonitor.desktop")
set(TARN_BUNDLE_IDENTIFIER "${TARN_PRODUCTION_IDENTIFIER}" CACHE STRING
    "Bundle identifier of this build; test builds set an isolated one")
