import { combineReducers, configureStore, type ThunkAction, type UnknownAction } from '@reduxjs/toolkit';
import type { Bridge } from '../bridge/bridge';
import { routerReducer, routerMiddleware, Navigator } from './router';
import { serverListReducer } from './serverList';
import { appReducer } from './app';
import { migrationReducer } from './migration';
import { rawDataReducer } from './rawData';
import { guiReducer } from './gui';
import { PersistenceControl } from './persistence';

export const rootReducer = combineReducers({
  router: routerReducer,
  serverList: serverListReducer,
  app: appReducer,
  migration: migrationReducer,
  rawData: rawDataReducer,
  gui: guiReducer,
});

export type RootState = ReturnType<typeof rootReducer>;

/** What action functions get besides dispatch and getState. */
export interface Services {
  bridge: Bridge;
  persistence: PersistenceControl;
  navigator: Navigator;
  /** Clock in milliseconds since the epoch: ids of entries, times of errors. */
  now: () => number;
}

export type AppThunk<R = void> = ThunkAction<R, RootState, Services, UnknownAction>;

export function createAppStore(bridge: Bridge, options: { now?: () => number; preloadedState?: Partial<RootState> } = {}) {
  const services: Services = {
    bridge,
    persistence: new PersistenceControl(),
    navigator: new Navigator(),
    now: options.now ?? (() => Date.now()),
  };
  const store = configureStore({
    reducer: rootReducer,
    preloadedState: options.preloadedState as RootState | undefined,
    // First the stage that runs action functions, then the router stage.
    middleware: (getDefault) =>
      getDefault({
        thunk: { extraArgument: services },
        // Entries keep NaN ports and absent proxy ports as the form made them.
        serializableCheck: false,
        immutableCheck: false,
      }).concat(routerMiddleware(services.navigator)),
  });
  return { store, services };
}

export type AppStore = ReturnType<typeof createAppStore>['store'];
export type AppDispatch = AppStore['dispatch'];
