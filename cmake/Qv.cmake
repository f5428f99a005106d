# qv_library(NAME SOURCES ... DEPS ...): a subsystem library; headers are
# included as "subsystem/header.h" from the project root.
function(qv_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# The Java runtime bundle the build makes (tools/runtime) when
# QV_BUILD_RUNTIME is on; tests find it through QV_TEST_RUNTIME.
set(QV_TEST_RUNTIME ${PROJECT_BINARY_DIR}/runtime/QuveltaTestJRE)
# The Java test application's jars (tests/java), built with the runtime.
set(QV_TEST_JARS ${PROJECT_BINARY_DIR}/tests/java/jars)
# The JDK that gives the build jni.h, javac and jlink.
# Every Java tool the build runs gets this first: without it the JVM leaves
# a performance-data folder in the machine's /tmp.
set(QV_JAVA_TOOL_FLAGS -J-XX:-UsePerfData)
set(QV_JDK_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK used by the build")

# qv_test(NAME LABELS ... SOURCES ... DEPS ... [SANDBOX]): one GoogleTest
# program, registered as one CTest test. LABELS name the subsystem, plus
# "threaded" for tests that also run under ThreadSanitizer and "e2e" for
# tests that run real programs or a JVM (kept out of the sanitizer builds).
# SANDBOX runs it in a private mount namespace with a throwaway home folder
# and /tmp; tests labelled e2e always run so, since the programs and JVMs
# they start write to the home and /tmp on their own. SANDBOX_ARGS are
# options of tests/sandbox.sh (such as --all-users).
function(qv_test name)
  cmake_parse_arguments(T "SANDBOX" "TIMEOUT" "LABELS;SOURCES;DEPS;SANDBOX_ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_SANDBOX OR "e2e" IN_LIST T_LABELS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox.sh ${T_SANDBOX_ARGS}
      $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}>)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QV_BUILD_DIR=${PROJECT_BINARY_DIR};QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_TEST_RUNTIME=${QV_TEST_RUNTIME};QV_TEST_JARS=${QV_TEST_JARS}")
endfunction()

# qv_subsystem(NAME DEPS ...): the library of one subsystem folder, made of
# every .cpp in it (platform backends included). A folder without sources
# yet is an interface library, so that others can already name it.
function(qv_subsystem name)
  cmake_parse_arguments(S "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    qv_library(${name} SOURCES ${sources} DEPS ${S_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${S_DEPS})
  endif()
endfunction()

# qv_add_child_folders([FIRST name...] [LAST name...]): adds every child
# folder that has a CMakeLists.txt, in name order, with the FIRST ones ahead
# of the rest and the LAST ones after it.
function(qv_add_child_folders)
  cmake_parse_arguments(C "" "" "FIRST;LAST" ${ARGN})
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(name ${C_FIRST} ${C_LAST})
    list(REMOVE_ITEM children ${name})
  endforeach()
  foreach(child ${C_FIRST} ${children} ${C_LAST})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND
       EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
