# The public API of libkavra.so: the headers its users include. Only these headers and those they
# include (found here, so the set cannot fall apart) are installed and seen by the examples and
# tools; every class they define carries KAVRA_EXPORT (Ostrix/KavraExport.h), and libkavra.so
# exports nothing else (the `exports` test). A header of a new public class goes in this list;
# any other header stays internal. See docs/architecture.md, "Layers and the public API".
set(KAVRA_PUBLIC_HEADERS
  # The base library and the support library, whole: strings, handles, threads, locks, XML,
  # sockets, URLs, exceptions; configuration, notifications, console, host information, helpers.
  Ostrix/*.h KavraSupport/*.h
  # The platform that callers drive themselves: run loops and their timers and sources,
  # platform exceptions, in-process notifications, remote-object connections.
  Platform/CRunLoop.h Platform/CRunLoopTimer.h Platform/CRunLoopSource.h
  Platform/CPlatformException.h Platform/CNotificationCenter.h
  Platform/CConnection.h Platform/IConnectionDelegate.h Platform/IRemoteObject.h
  # Records, advertisers and receivers with their factories.
  Advertising/IAdvertisement.h Advertising/CAdvertisement.h Advertising/CXMLAdvertisement.h
  Advertising/IAdvertiser.h Advertising/CAdvertiser.h
  Advertising/IAdReceiver.h Advertising/CAdReceiver.h
  # The service directory.
  ServiceManager/IServiceManager.h ServiceManager/CServiceManager.h
  # Remote services: contract, servers, clients, the status record.
  DOService/IDOServiceStatus.h DOService/CDOServiceStatus.h
  DOService/Service/*.h
  DOService/Server/IDOServer.h DOService/Server/CDOServer.h
  DOService/Client/IDOClient.h DOService/Client/CDOClient.h DOService/Client/CDOGenericClient.h
  DOService/Client/CDOServerInfo.h
  # XML queries: documents, query servers and clients.
  XMLDOService/*.h XMLDOService/Service/*.h XMLDOService/Server/*.h XMLDOService/Client/*.h)

# Finds the public headers, those listed and every project header they include: their include
# spellings ("Ostrix/CString.h") in KAVRA_PUBLIC_HEADERS_SPELLED, their files in the same order in
# KAVRA_PUBLIC_HEADER_FILES, the spellings in build/public-headers.txt, and a link to each in the
# staging root build/include/public/, the include directory of libkavra.so in the build tree. A
# change to one of these headers runs the configure step again, so that an include added to a
# public header is followed at once.
function(kavra_public_headers)
  set(stage ${KAVRA_STAGE}/public)
  get_property(layers GLOBAL PROPERTY KAVRA_LAYERS)
  set(pending)
  foreach(pattern IN LISTS KAVRA_PUBLIC_HEADERS)
    foreach(layer IN LISTS layers)
      file(GLOB found RELATIVE ${KAVRA_STAGE}/${layer} CONFIGURE_DEPENDS ${KAVRA_STAGE}/${layer}/${pattern})
      list(APPEND pending ${found})
    endforeach()
  endforeach()
  set(headers)
  set(files)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST headers)
      continue()
    endif()
    set(file)
    foreach(layer IN LISTS layers)
      if(EXISTS ${KAVRA_STAGE}/${layer}/${header})
        file(REAL_PATH ${KAVRA_STAGE}/${layer}/${header} file)
        break()
      endif()
    endforeach()
    if(NOT file)
      message(FATAL_ERROR "public header ${header}: no layer has it")
    endif()
    list(APPEND headers ${header})
    list(APPEND files ${file})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})

  # Rebuilt from nothing: a header that left the set must not stay visible.
  file(GLOB_RECURSE stale LIST_DIRECTORIES false ${stage}/*)
  if(stale)
    file(REMOVE ${stale})  # the links, never the headers
  endif()
  foreach(header file IN ZIP_LISTS headers files)
    get_filename_component(dir ${stage}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${file} ${stage}/${header} SYMBOLIC)
  endforeach()
  set(pairs)
  foreach(header file IN ZIP_LISTS headers files)
    list(APPEND pairs "${header}|${file}")
  endforeach()
  list(SORT pairs)
  set(headers)
  set(files)
  foreach(pair IN LISTS pairs)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 header)
    list(GET pair 1 file)
    list(APPEND headers ${header})
    list(APPEND files ${file})
  endforeach()
  string(REPLACE ";" "\n" text "${headers}")
  file(WRITE ${CMAKE_BINARY_DIR}/public-headers.txt "${text}\n")
  set(KAVRA_PUBLIC_HEADERS_SPELLED ${headers} PARENT_SCOPE)
  set(KAVRA_PUBLIC_HEADER_FILES ${files} PARENT_SCOPE)
endfunction()
