// Organising beside the grid: drives and folders, folder labels, smart lists, list exports
// and notes on clips, each in its own module.
import { initSources } from './sources.js';
import { initSmartLists } from './smart-lists.js';
import { initListTools } from './list-export.js';
import { initNotes } from './notes.js';

export function initOrganise(ctx) {
  initSources(ctx);
  initSmartLists(ctx);
  initListTools(ctx);
  initNotes(ctx);
}
