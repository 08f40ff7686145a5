// The router binding: the hash router reports its location into the `router`
// slice, and navigation requested as an action is carried out on it.
import { createReducer, type Middleware } from '@reduxjs/toolkit';
import { defineAction } from './actions';

export interface RouterLocation {
  pathname: string;
  search: string;
  hash: string;
}

export interface RouterState {
  location: RouterLocation | null;
}

export const locationChanged = defineAction('@@router/LOCATION_CHANGE', (location: RouterLocation) => ({
  location,
}));
export const push = defineAction('@@router/CALL_HISTORY_METHOD', (path: string) => ({
  method: 'push' as const,
  path,
}));

export const routerReducer = createReducer<RouterState>({ location: null }, (b) =>
  b.addCase(locationChanged, (s, a) => {
    s.location = { pathname: a.location.pathname, search: a.location.search, hash: a.location.hash };
  }),
);

export type Navigate = (path: string) => void;

/** Holds the router's navigate function once the router is rendered. */
export class Navigator {
  private navigate: Navigate | null = null;
  private pending: string[] = [];
  attach(navigate: Navigate | null): void {
    this.navigate = navigate;
    if (navigate) for (const path of this.pending.splice(0)) navigate(path);
  }
  go(path: string): void {
    if (this.navigate) this.navigate(path);
    else this.pending.push(path);
  }
}

export function routerMiddleware(navigator: Navigator): Middleware {
  return () => (next) => (action) => {
    if (push.match(action)) {
      navigator.go(action.path);
      return undefined;
    }
    return next(action);
  };
}
