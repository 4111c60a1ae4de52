# `cpack -G DEB` in a Release build makes a Debian package of what `cmake --install` installs:
# quillo, the command-line programs, the launcher, the AppStream file and the icons.
set(CPACK_PACKAGE_NAME quillo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Hold a modifier key, speak and release: the words appear in the focused application.\n"
    "Speech is recognised on the device with NVIDIA's Parakeet TDT 0.6B v3 model (downloaded\n"
    "and compiled for this machine on first start) or by a cloud Whisper endpoint.")
set(QUILLO_PACKAGE_MAINTAINER "Quillo developers <quillo@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Shared libraries are found by dpkg-shlibdeps; what Qt and Quillo load at run time is named
# here: the X11 platform plugin, the SVG icon engine, the QML modules of the windows and the
# sound theme of the stop cue.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, libqt6svg6, qml6-module-qtqml, qml6-module-qtquick, \
qml6-module-qtquick-window, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-layouts, qml6-module-qtqml-workerscript, qml6-module-qtqml-models")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sound-theme-freedesktop, gnome-keyring")
include(CPack)
