# nlohmann::ordered_json as the target nlohmann_json::nlohmann_json.
#
# Found through its CMake config as usual. With MARROWBECK_JSON_HEADERS set (the cross-build's
# toolchain does), the headers are copied into the build instead and only that copy is put on the
# include path: Debian's config would add the whole of /usr/include, glibc's headers included.
if(MARROWBECK_JSON_HEADERS)
    set(json_source ${MARROWBECK_JSON_HEADERS}/nlohmann)
    if(NOT EXISTS ${json_source}/json.hpp)
        message(FATAL_ERROR "MARROWBECK_JSON_HEADERS: no nlohmann/json.hpp in ${MARROWBECK_JSON_HEADERS}")
    endif()
    set(json_include ${PROJECT_BINARY_DIR}/json-include)
    file(COPY ${json_source} DESTINATION ${json_include})
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${json_include})
    message(STATUS "nlohmann json: headers from ${json_source}")
else()
    find_package(nlohmann_json 3.11 REQUIRED)
endif()
