# qor_add_subfolders(): add_subdirectory() for every folder beside the calling
# CMakeLists.txt that holds a CMakeLists.txt of its own, in name order (one
# tool, library or benchmark a folder: a new one needs no line elsewhere).
function(qor_add_subfolders)
    file(GLOB folders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT folders)
    foreach(folder ${folders})
        if (IS_DIRECTORY ${folder} AND EXISTS ${folder}/CMakeLists.txt)
            add_subdirectory(${folder})
        endif()
    endforeach()
endfunction()
