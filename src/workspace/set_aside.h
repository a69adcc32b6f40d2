// Deleting projects with their folders so that a kill at any moment leaves
// the record and its files together: each folder is first renamed aside
// ("projects/<id>.delete_<hex>"), then the rows go in one write, then the
// set-aside folders are removed. The start's sweep settles what a kill left:
// a set-aside folder whose project row is gone is removed, one whose row
// still stands gets its name back.
//
//   TRY_STATUS(workspace::deleteProjectsWithFolders(work, ids, [&] { return repo->DeleteProjects(ids); }));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavio::workspace {

class Service;

// Sets the folders of `ids` aside, runs deleteRows, then removes them. When
// deleteRows fails the folders get their names back and its error is
// returned. Once the rows are gone the delete has happened: a folder that
// cannot be removed now is left set aside for the next start's sweep.
Status deleteProjectsWithFolders(const Service& work, const std::vector<std::string>& ids,
                                 const std::function<Status()>& deleteRows);

// The start's sweep of set-aside folders in "projects/": removed when the
// database knows no such project, named back when it does and its own name
// is free (or an empty folder). Links and every other entry stay. Returns how
// many folders were settled.
Result<int> sweepSetAsideProjects(const Service& work);

}  // namespace tavio::workspace
