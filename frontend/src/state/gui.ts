// Theme, colours, footer offset of the compare page and the latest error.
import { createReducer } from '@reduxjs/toolkit';
import { defineAction } from './actions';
import type { AppThunk } from './store';

export type ColorSet = Record<string, string>;

export const DARK_COLORS: ColorSet = {
  '--dark-bg-color-rgb': '37, 37, 35',
  '--bg-color': '#333333',
  '--dark-bg-color': '#252523',
  '--main-color': '#A7A7A7',
  '--base-font-color': '#eaeaea',
  '--light-color': '#F8F8F8',
  '--highlight-tone': '#FFF',
  '--table-color': 'rgba(255, 255, 255, 0)',
  '--green': '#139F00',
  '--blue': '#46A7CD',
  '--orange': '#FFBF00',
  '--red': '#FF3D00',
  '--input-border-color': '#555',
  '--input-bg-color': 'var(--bg-color)',
};

export const LIGHT_COLORS: ColorSet = {
  // Components above 255 are clamped by the style engine: white.
  '--dark-bg-color-rgb': '256, 256, 256',
  '--bg-color': '#F8F8F8',
  '--dark-bg-color': '#FFFFFF',
  '--main-color': '#8292A6',
  '--base-font-color': '#8292A6',
  '--light-color': '#616C7A',
  '--highlight-tone': '#333',
  '--table-color': '#FFFFFF',
  '--green': '#139F00',
  '--blue': '#46A7CD',
  '--orange': '#FFBF00',
  '--red': '#FF3D00',
  '--input-border-color': '#C9D3DF',
  '--input-bg-color': '#ECEFF4',
};

export interface ErrorMessage {
  message: string;
  time: number;
}

export interface GuiState {
  theme: string;
  themeList: string[];
  colors: Record<string, ColorSet>;
  highlightColor: Record<string, string>;
  footerOffset: number;
  latestErrorMessage: ErrorMessage;
  /** The time of the error the user closed: no page shows that one again. */
  dismissedErrorTime?: number;
  /** Texts of errors no longer true: every page takes back the ones it shows. */
  withdrawnErrors?: { message: string; time: number };
}

export const initialGuiState: GuiState = {
  theme: 'light',
  themeList: ['dark', 'light'],
  colors: { dark: DARK_COLORS, light: LIGHT_COLORS },
  highlightColor: { dark: '#00aaa0', light: '#00aaa0' },
  footerOffset: 0,
  latestErrorMessage: { message: '', time: 0 },
};

export const setTheme = defineAction('GUI_SET_THEME', (theme: string) => ({ theme }));

export interface PersistedGui {
  theme?: string;
  footerOffset?: number;
}
export const loadSettings = defineAction('GUI_REHYDRATE', (payload?: PersistedGui) => ({ payload }));

export const setFooterOffsetRecord = defineAction('GUI_SET_FOOTER_OFFSET', (offset: number) => ({
  offset,
}));

export const showErrorMessageRecord = defineAction('SHOW_ERROR_MESSAGE', (message: string, time: number) => ({
  message,
  time,
}));

export const errorMessageWithdrawn = defineAction('WITHDRAW_ERROR_MESSAGE', (message: string, time: number) => ({ message, time }));

/** An error that is no longer true (a password since saved): the pages take it back. */
export const withdrawErrorMessage =
  (message: string): AppThunk =>
  (dispatch, _getState, services) => {
    dispatch(errorMessageWithdrawn(message, services.now()));
  };

export const errorMessageDismissed = defineAction('DISMISS_ERROR_MESSAGE', (time: number) => ({ time }));

/** Action function: dispatches the footer offset record. */
export const setFooterOffset =
  (offset: number): AppThunk =>
  (dispatch) => {
    dispatch(setFooterOffsetRecord(offset));
  };

/** Raise an error for the pages to show; its time (ms) is its identity. */
export const showErrorMessage =
  (message: string): AppThunk =>
  (dispatch, _getState, services) => {
    dispatch(showErrorMessageRecord(message, services.now()));
  };

export const guiReducer = createReducer(initialGuiState, (builder) => {
  builder
    .addCase(setTheme, (state, action) => {
      state.theme = action.theme;
    })
    .addCase(loadSettings, (state, action) => {
      const p = action.payload;
      if (!p || typeof p !== 'object') return;
      if ('theme' in p && typeof p.theme === 'string') state.theme = p.theme;
      if ('footerOffset' in p && typeof p.footerOffset === 'number' && Number.isFinite(p.footerOffset)) {
        state.footerOffset = p.footerOffset;
      }
    })
    .addCase(setFooterOffsetRecord, (state, action) => {
      state.footerOffset = action.offset;
    })
    .addCase(showErrorMessageRecord, (state, action) => {
      state.latestErrorMessage = { message: action.message, time: action.time };
    })
    .addCase(errorMessageWithdrawn, (state, action) => {
      state.withdrawnErrors = { message: action.message, time: action.time };
      if (state.latestErrorMessage.message === action.message) state.dismissedErrorTime = state.latestErrorMessage.time;
    })
    .addCase(errorMessageDismissed, (state, action) => {
      state.dismissedErrorTime = action.time;
    });
});

export const guiActions = { loadSettings, setFooterOffset, setTheme, showErrorMessage };
