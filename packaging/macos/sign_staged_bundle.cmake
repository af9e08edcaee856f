# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the bundle is staged and before the disk image is
# made: signs the bundle when VEXA_MACOS_SIGN_IDENTITY names a signing identity, so the image
# holds the signed application. Without an identity the image holds an unsigned bundle, which
# Gatekeeper refuses on other Macs; scripts/package says so.
if(NOT DEFINED ENV{VEXA_MACOS_SIGN_IDENTITY} OR "$ENV{VEXA_MACOS_SIGN_IDENTITY}" STREQUAL "")
  message(WARNING "VEXA_MACOS_SIGN_IDENTITY is not set: the bundle in the image is unsigned")
  return()
endif()
file(GLOB_RECURSE bundles LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.app")
list(FILTER bundles INCLUDE REGEX "/${CPACK_VEXA_BUNDLE}$")
if(NOT bundles)
  message(FATAL_ERROR "no ${CPACK_VEXA_BUNDLE} below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(bundle IN LISTS bundles)
  execute_process(COMMAND "${CPACK_VEXA_SOURCE_DIR}/packaging/macos/sign" app "${bundle}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "signing ${bundle} failed (${status})")
  endif()
endforeach()
