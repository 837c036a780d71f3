# A target that uses the plug-in's classes links the plug-in's shared-code
# library and takes its JUCE include folders and settings, instead of pulling
# the JUCE modules in a second time.
function(kestrune_use_plugin target)
    target_link_libraries(${target} PRIVATE KestruneMonitor kestrune_warnings)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:KestruneMonitor,INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:KestruneMonitor,COMPILE_DEFINITIONS>)
endfunction()
