// Memoised derivations of the state used by the frame and the preferences page.
import { createSelector } from 'reselect';
import type { RootState } from './store';

export const selectRouter = (s: RootState) => s.router;
export const selectServerList = (s: RootState) => s.serverList;
export const selectApp = (s: RootState) => s.app;
export const selectGui = (s: RootState) => s.gui;
export const selectMigration = (s: RootState) => s.migration;
export const selectMigrationSettings = (s: RootState) => s.migration.settings;
export const selectMigrationUi = (s: RootState) => s.migration.ui;
export const selectLatestErrorMessage = (s: RootState) => s.gui.latestErrorMessage;
export const selectDismissedErrorTime = (s: RootState) => s.gui.dismissedErrorTime;
export const selectLatestAlert = (s: RootState) => s.migration.ui.latestAlert;
export const selectIsPersisting = (s: RootState) => s.app.isPersisting;
export const selectPasswordsNotice = createSelector(
  [(s: RootState) => s.app.passwordsNotice, (s: RootState) => s.app.passwordsNoticeShown],
  (text, shown) => ({ text, shown }),
);

/**
 * The CSS custom properties the frame puts on the document body, in the order
 * they are set: the theme's colour set, the highlight colour, the footer
 * offset. A theme without a colour set (or highlight colour) contributes
 * nothing for it, so those properties keep their earlier values.
 */
export const selectThemeProperties = createSelector([selectGui], (gui): [string, string][] => {
  const out: [string, string][] = [];
  const colors = Object.prototype.hasOwnProperty.call(gui.colors, gui.theme) ? gui.colors[gui.theme] : undefined;
  if (colors) for (const [name, value] of Object.entries(colors)) out.push([name, value]);
  const highlight = Object.prototype.hasOwnProperty.call(gui.highlightColor, gui.theme)
    ? gui.highlightColor[gui.theme]
    : undefined;
  if (highlight) out.push(['--highlight-color', highlight]);
  out.push(['--footer-offset', `${gui.footerOffset}px`]);
  return out;
});

/** Ids of the servers chosen as source and destination of the comparison. */
export const selectSelectedServerRoles = createSelector([selectMigrationSettings], (settings) => ({
  source: settings.source,
  destination: settings.destination,
}));

/** Whether any of the four matchings has started (is not "inactive"). */
export const selectAnyMatchingStarted = createSelector(
  [
    (s: RootState) => s.migration.featureMatching.status,
    (s: RootState) => s.migration.colorScaleMatching.status,
    (s: RootState) => s.migration.colorMapMatching.status,
    (s: RootState) => s.migration.momaMatching.status,
  ],
  (...statuses) => statuses.some((status) => status !== 'inactive'),
);

/** Height of the compare page's bottom pane: the base 200 px plus the offset. */
export const BOTTOM_PANE_BASE_HEIGHT = 200;
export const selectBottomPaneHeight = createSelector(
  [(s: RootState) => s.gui.footerOffset],
  (offset) => Math.max(BOTTOM_PANE_BASE_HEIGHT, BOTTOM_PANE_BASE_HEIGHT + offset),
);
