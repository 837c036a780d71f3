# The AAX module as a Linux test vehicle.
#
# JUCE's CMake builds AAX only on macOS and Windows, yet its AAX client and the
# AAX library it bundles compile and link on Linux. Built here, the host
# stand-in can load the very client layer the macOS bundle carries and drive
# it through the SDK's own interfaces. The macOS release never uses this file:
# there juce_add_plugin(... FORMATS AAX) makes the bundle.
#
# The module is laid out as a bundle, the Linux way JUCE lays out VST3:
#   <artefacts>/AAX/Kestrune Monitor.aaxplugin/Contents/x86_64-linux/Kestrune Monitor.so

# The target and every static library of this build it links, compiled
# without STB_GNU_UNIQUE symbols.
function(kestrune_without_gnu_unique target)
    get_property(done TARGET ${target} PROPERTY KESTRUNE_WITHOUT_GNU_UNIQUE)
    if(done)
        return()
    endif()
    set_property(TARGET ${target} PROPERTY KESTRUNE_WITHOUT_GNU_UNIQUE ON)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    foreach(library IN LISTS libraries)
        if(TARGET ${library})
            get_target_property(type ${library} TYPE)
            get_target_property(imported ${library} IMPORTED)
            if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
                kestrune_without_gnu_unique(${library})
            endif()
        endif()
    endforeach()
endfunction()

function(kestrune_add_linux_aax_module shared_code_target)
    set(target ${shared_code_target}_AAX)
    get_target_property(juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
    set(client "${juce_modules}/juce_audio_plugin_client")
    set(sdk "${client}/AAX/SDK")

    set(client_sources "${client}/juce_audio_plugin_client_AAX.cpp" "${client}/juce_audio_plugin_client_AAX_utils.cpp")
    add_library(${target} MODULE ${client_sources})
    # JUCE's two sources only: the message loop beside them is ours.
    set_property(SOURCE ${client_sources} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
        ${KESTRUNE_JUCE_QUIET_MULTICHAR})

    # What juce_add_plugin gives a format target: the shared code's include
    # folders (not its private definitions, which say "shared code"), the
    # plug-in settings, and AAX as the one format this binary is built for.
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${shared_code_target},INCLUDE_DIRECTORIES>)
    target_include_directories(${target} SYSTEM PRIVATE "${sdk}" "${sdk}/Interfaces" "${sdk}/Interfaces/ACF")
    kestrune_juce_as_system(${target})
    target_compile_definitions(${target} PRIVATE
        JucePlugin_Build_AAX=1 JucePlugin_Build_AU=0 JucePlugin_Build_AUv3=0
        JucePlugin_Build_LV2=0 JucePlugin_Build_Standalone=0 JucePlugin_Build_Unity=0
        JucePlugin_Build_VST=0 JucePlugin_Build_VST3=0)
    target_link_libraries(${target} PRIVATE ${shared_code_target})

    # Two things UBSan would stop at in code that is not ours: the SDK's
    # ACFPtr casts every interface to a class the object never is
    # (ACFNoAddRefReleaseOnPtr, its idiom for hiding AddRef and Release), and
    # JUCE's AAX client hashes parameter IDs in a signed int that overflows.
    # The plug-in's own code is in the shared code and keeps every check.
    if(KESTRUNE_SANITIZE MATCHES "undefined")
        set_property(SOURCE ${client_sources} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
            "-fno-sanitize=vptr,signed-integer-overflow")
    endif()

    # The message loop JUCE's AAX client leaves to the host (see the file).
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/vehicle/linux-aax/MessageThread.cpp")
    target_link_options(${target} PRIVATE
        "-Wl,--wrap=_Z10AAXStartupP11IACFUnknown" "-Wl,--wrap=_Z11AAXShutdownP11IACFUnknown"
        "-Wl,--wrap=_Z17AAXRegisterPluginP11IACFUnknownPP20IACFPluginDefinition")
    # GCC marks some template and inline statics STB_GNU_UNIQUE, and a module
    # with such a symbol can never leave the process: dlclose keeps it mapped.
    # A host unloads what it scanned, so the vehicle (and the shared code it
    # links) must be unloadable. The symbols stay hidden in the module, so
    # uniqueness across modules is not needed.
    # The libraries it links are known once the whole tree is read.
    # (DEFER reads its arguments late: the target's name goes in as text.)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL kestrune_without_gnu_unique [[${target}]])")
    # Every symbol resolved at link time, as a host's dlopen would demand.
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")

    get_target_property(artefacts ${shared_code_target} ARCHIVE_OUTPUT_DIRECTORY)
    get_target_property(product ${shared_code_target} JUCE_PRODUCT_NAME)
    set_target_properties(${target} PROPERTIES
        PREFIX "" OUTPUT_NAME "${product}" SUFFIX ".so"
        LIBRARY_OUTPUT_DIRECTORY "${artefacts}/AAX/${product}.aaxplugin/Contents/${CMAKE_SYSTEM_PROCESSOR}-linux"
        POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    set_target_properties(${target} PROPERTIES KESTRUNE_AAX_BUNDLE "${artefacts}/AAX/${product}.aaxplugin")
    add_dependencies(${shared_code_target}_All ${target})
endfunction()

# A host-side target that speaks the SDK's interfaces: the SDK's interface
# folders as system includes (their own warnings are not ours to fix).
function(kestrune_use_aax_sdk target)
    get_target_property(juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
    set(sdk "${juce_modules}/juce_audio_plugin_client/AAX/SDK")
    target_include_directories(${target} SYSTEM PUBLIC "${sdk}/Interfaces" "${sdk}/Interfaces/ACF")
endfunction()
