# GoogleTest as GTest::gtest and GTest::gtest_main.
#
# Found through its CMake config as usual. Where none is installed for the target (the MinGW
# cross-build), it is built once from MARROWBECK_GTEST_SOURCE_DIR with this build's toolchain into
# <build>/gtest-install and found there; a fresh build directory builds it again (about 30 s).
find_package(GTest QUIET)
if(NOT GTest_FOUND AND MARROWBECK_GTEST_SOURCE_DIR)
    set(gtest_build ${PROJECT_BINARY_DIR}/gtest-build)
    set(gtest_install ${PROJECT_BINARY_DIR}/gtest-install)
    if(NOT EXISTS ${gtest_install}/lib/cmake/GTest/GTestConfig.cmake)
        message(STATUS "GoogleTest: building ${MARROWBECK_GTEST_SOURCE_DIR} into ${gtest_install}")
        set(gtest_args -G ${CMAKE_GENERATOR} -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_INSTALL_PREFIX=${gtest_install} -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
            -Dgtest_disable_pthreads=OFF)
        if(CMAKE_TOOLCHAIN_FILE)
            list(APPEND gtest_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
        endif()
        execute_process(
            COMMAND ${CMAKE_COMMAND} -S ${MARROWBECK_GTEST_SOURCE_DIR} -B ${gtest_build} ${gtest_args}
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND ${CMAKE_COMMAND} --build ${gtest_build} --parallel 4
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND ${CMAKE_COMMAND} --install ${gtest_build}
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
    # Taken as it is: the toolchain's find root would otherwise be put in front of this path.
    set(GTest_DIR ${gtest_install}/lib/cmake/GTest CACHE PATH "GoogleTest built for this target" FORCE)
endif()
find_package(GTest REQUIRED)
