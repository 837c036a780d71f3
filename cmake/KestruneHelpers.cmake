# A target that uses the plug-in's classes links the plug-in's shared-code
# library and takes its JUCE include folders and settings, instead of pulling
# the JUCE modules in a second time.
# JUCE's modules come in as system headers: their warnings are not ours.
function(kestrune_use_plugin target)
    target_link_libraries(${target} PRIVATE KestruneMonitor kestrune_warnings)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:KestruneMonitor,INCLUDE_DIRECTORIES>)
    kestrune_juce_as_system(${target})
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:KestruneMonitor,COMPILE_DEFINITIONS>)
endfunction()

# A folder given both as -I and as -isystem is a system folder (GCC and Clang
# drop the -I), so this holds whatever order the flags come in.
function(kestrune_juce_as_system target)
    get_target_property(juce_modules juce::juce_core INTERFACE_JUCE_MODULE_PATH)
    target_include_directories(${target} SYSTEM PRIVATE "${juce_modules}")
endfunction()

# JUCE's plug-in wrappers and the SDK sources they include spell four-character
# codes as 'Metr' or 'CcnK', which GCC and Clang warn of by default. They are
# sources, not headers, so no system include hides them: JUCE's own targets
# and sources take this, and a build prints only what is ours to mend.
set(KESTRUNE_JUCE_QUIET_MULTICHAR
    $<$<OR:$<CXX_COMPILER_ID:GNU>,$<CXX_COMPILER_ID:Clang>,$<CXX_COMPILER_ID:AppleClang>>:-Wno-multichar>)
