// Mounts the shared components with the app's own styles, for browser tests.
import '../../../src/app.css';
import { mount } from 'svelte';
import Harness from './Harness.svelte';
import { toasts } from '$lib/toasts';
import { paginateColumns } from '$lib/columnLayout';
import { installEnterInDialogs, installFocusRing, installNameTips } from '$lib/globalBehaviours';

installEnterInDialogs();
installNameTips();
installFocusRing();
const app = mount(Harness, { target: document.getElementById('app')! });
Object.assign(window, { __harness: { toasts, app, paginateColumns } });
