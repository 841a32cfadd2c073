# Install rules and the Debian package (CPack DEB) of the service: the
# binary, the pinned libtdjson in the package's own library folder, the
# systemd unit, its settings file and the documentation.
# Built by scripts/package; checked by tests/package/.

set(packaging_dir "${CMAKE_SOURCE_DIR}/packaging")
set(private_lib_dir "lib/chanrelay")

# The installed binary finds the library next to itself, wherever the tree is
# unpacked. Only in a build made for the package: for the run path to be
# rewritten at install, CMake pads the build tree's run path with an empty
# entry, which the loader reads as the working directory.
if(CHANRELAY_PACKAGE)
  set_target_properties(chanrelay PROPERTIES INSTALL_RPATH "$ORIGIN/../${private_lib_dir}")
endif()
# Full RELRO, as Debian links its own packages.
target_link_options(chanrelay PRIVATE "LINKER:-z,now")
install(TARGETS chanrelay RUNTIME DESTINATION bin)

# Installed under its SONAME, the name the binary asks the loader for.
get_filename_component(tdjson_file "${TDJSON_LIBRARY}" REALPATH)
execute_process(COMMAND readelf -d "${tdjson_file}" OUTPUT_VARIABLE tdjson_dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT tdjson_dynamic MATCHES "Library soname: \\[([^]]+)\\]")
  message(FATAL_ERROR "packaging: no SONAME in ${tdjson_file}")
endif()
install(FILES "${tdjson_file}" DESTINATION "${private_lib_dir}" RENAME "${CMAKE_MATCH_1}")

# Debian's systemd (bookworm) still looks in /lib for units of packages.
install(FILES "${packaging_dir}/chanrelay.service" DESTINATION /lib/systemd/system)
# Holds the API credentials and the token: root only (systemd reads it).
install(FILES "${packaging_dir}/chanrelay.env" DESTINATION /etc/chanrelay PERMISSIONS OWNER_READ OWNER_WRITE)

# Debian wants the changelog and the manual page compressed, without a time
# stamp; done at configure time, redone when either changes.
set(compressed_dir "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${compressed_dir}")
foreach(name changelog chanrelay.1)
  execute_process(COMMAND gzip -9n -c "${packaging_dir}/${name}" OUTPUT_FILE "${compressed_dir}/${name}.gz"
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${packaging_dir}/${name}")
endforeach()
install(FILES "${compressed_dir}/chanrelay.1.gz" DESTINATION share/man/man1)
install(FILES "${packaging_dir}/copyright" "${compressed_dir}/changelog.gz" DESTINATION share/doc/chanrelay)
install(FILES "${packaging_dir}/README.service" DESTINATION share/doc/chanrelay RENAME README)
install(FILES "${packaging_dir}/lintian-overrides" DESTINATION share/lintian/overrides RENAME chanrelay)

set(CHANRELAY_MAINTAINER "chanrelay maintainers <chanrelay@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME chanrelay)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${CHANRELAY_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service in front of one Telegram user account")
set(CPACK_PACKAGE_DESCRIPTION "\
Programs on the network ask chanrelay, with plain HTTP GET requests, to
search public Telegram channels for share links, stream a channel's video
by byte range, fetch a post's image, and tell the sign-in state. It runs
as a hardened systemd service that signs in by QR code (in the browser at
/login/qr) and keeps its session in /var/lib/chanrelay.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${packaging_dir}/conffiles;${packaging_dir}/postinst;${packaging_dir}/prerm;${packaging_dir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
