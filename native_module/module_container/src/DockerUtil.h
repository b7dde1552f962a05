#pragma once

// Engine documents into container records: the free functions of the
// namespace DockerUtil, one header per section of the inspect document. Only
// the functions that take a client talk to the engine; the others read one
// section of a document and touch no socket.
#include "DockerUtilBounds.h"      // the bounds of the members beside the labels
#include "DockerUtilContainer.h"   // GetContainerInfo, GetContainerList, GetDockerVersion
#include "DockerUtilHostConfig.h"  // host configuration, namespace modes, mounts
#include "DockerUtilImage.h"       // the image step
#include "DockerUtilLabels.h"      // labels, the well-known ones, their bounds and counts
#include "DockerUtilNetwork.h"     // network settings, the port rules, networks, hostname
#include "DockerUtilPosture.h"     // user, read-only root, dropped capabilities, devices
#include "DockerUtilResources.h"   // memory, CPU and pids limits
#include "DockerUtilRootFs.h"      // the root file system and the layer database
#include "DockerUtilState.h"       // start time, restart count, health, exit
